// Texts that several screens say word for word.

export const UNEXPECTED_ERROR = 'Une erreur inattendue s’est produite. Réessayez.';
